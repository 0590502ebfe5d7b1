// The words the pages' sources can hand to `cn` as classes, read from the sources themselves.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { parseSync, Visitor } from "vite";

const SOURCE = /\.[cm]?[jt]sx?$/;
const TEST = /\.test\.[cm]?[jt]sx?$/;
// Written from what this module finds; its words are class group definitions, not classes.
export const CLASS_GROUPS_FILE = join("src", "shared", "classGroups.ts");

// The page modules under `src` (not the tests, the test helpers in `src/test`, nor the class
// group table), sorted.
export function pageSourceFiles(webRoot) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (relative(webRoot, path) !== join("src", "test")) walk(path);
      } else if (SOURCE.test(entry.name) && !TEST.test(entry.name) && relative(webRoot, path) !== CLASS_GROUPS_FILE) {
        found.push(path);
      }
    }
  };
  walk(join(webRoot, "src"));
  return found.sort();
}

function parse(path) {
  const result = parseSync(path, readFileSync(path, "utf8"));
  if (result.errors.length > 0) throw new Error(`${path}: ${result.errors[0].message}`);
  return result.program;
}

const words = (text) => text.split(/\s+/).filter((word) => word !== "");

const isCn = (node) => node.callee.type === "Identifier" && node.callee.name === "cn";
const asProgram = (expression) => ({ type: "Program", body: [{ type: "ExpressionStatement", expression }] });

// Every whitespace-separated word of every string literal and of every template literal's text in
// the page modules, and the plain names of the keys of objects written in a call of `cn` (a class
// that applies when its value is true), sorted and without repeats. Classes reach `cn` only in
// these forms (directly, through props, or from tables of looks and sizes), so this is a superset
// of every class a page can merge; a word that is no class at all is in it too and costs nothing.
export function classTokens(webRoot) {
  const tokens = new Set();
  const add = (text) => {
    for (const word of words(text)) tokens.add(word);
  };
  const keys = new Visitor({
    Property(node) {
      if (!node.computed && node.key.type === "Identifier") add(node.key.name);
    },
  });
  for (const path of pageSourceFiles(webRoot)) {
    new Visitor({
      Literal(node) {
        if (typeof node.value === "string") add(node.value);
      },
      TemplateLiteral(node) {
        for (const quasi of node.quasis) add(quasi.value.cooked ?? quasi.value.raw);
      },
      CallExpression(node) {
        if (isCn(node)) for (const argument of node.arguments) keys.visit(asProgram(argument));
      },
    }).visit(parse(path));
  }
  return [...tokens].sort();
}

// The calls of `cn` in the page modules: for each, where it is and the string literals among its
// arguments in source order (every branch of a condition included).
export function cnCalls(webRoot) {
  const calls = [];
  for (const path of pageSourceFiles(webRoot)) {
    const source = readFileSync(path, "utf8");
    new Visitor({
      CallExpression(node) {
        if (!isCn(node)) return;
        const literals = [];
        const collect = new Visitor({
          Literal(inner) {
            if (typeof inner.value === "string") literals.push(inner.value);
          },
          TemplateLiteral(inner) {
            for (const quasi of inner.quasis) literals.push(quasi.value.cooked ?? quasi.value.raw);
          },
        });
        for (const argument of node.arguments) collect.visit(asProgram(argument));
        const line = source.slice(0, node.start).split("\n").length;
        calls.push({ where: `${relative(webRoot, path)}:${line}`, literals });
      },
    }).visit(parse(path));
  }
  return calls;
}
