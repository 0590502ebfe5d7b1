// Writes src/shared/classGroups.ts: the class groups `cn` merges by, cut down from the merging
// library's default configuration to the groups that a word of the pages' sources falls into and
// to what of their definitions such a word can reach.
// Run `npm run class-groups` after the pages use a class not yet in the file (the
// unit test src/shared/utils.test.ts names such classes).
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { createTailwindMerge, getDefaultConfig, validators } from "tailwind-merge";
import { CLASS_GROUPS_FILE, classTokens } from "./class-tokens.mjs";

const webRoot = join(import.meta.dirname, "..");
const full = getDefaultConfig();
const tokens = classTokens(webRoot);

// A word belongs to a group when a merger that knows only that group takes it for a class (it
// removes the first of two copies). Keeping every such group, in the default's order, keeps the
// default's choice among them for every word.
const knows = (group) => {
  const merge = createTailwindMerge(() => ({
    ...full,
    classGroups: { [group]: full.classGroups[group] },
    conflictingClassGroups: {},
    conflictingClassGroupModifiers: {},
    postfixLookupClassGroups: [],
  }));
  return tokens.some((token) => merge(token, token) === token);
};
// The names a word can be looked up by: what follows any of its colons (the variants), with and
// without the important mark, the minus of a negative value and what follows a slash (a modifier).
// More names than the library looks up, never fewer.
const lookups = new Set();
for (const token of tokens) {
  const parts = token.split(":");
  for (let i = 0; i < parts.length; i++) {
    const base = parts.slice(i).join(":");
    for (const unmarked of new Set([base, base.replace(/^!/, ""), base.replace(/!$/, "")])) {
      for (const name of new Set([unmarked, unmarked.replace(/^-/, "")])) {
        lookups.add(name);
        for (let slash = name.indexOf("/"); slash !== -1; slash = name.indexOf("/", slash + 1))
          lookups.add(name.slice(0, slash));
      }
    }
  }
}

const themeKey = (getter) => {
  let key;
  getter(new Proxy({}, { get: (_, property) => ((key = property), []) }));
  return key;
};

// A group's definitions without what no looked-up name can reach: a class named outright that no
// word is, a test of a value that no word's rest passes, a prefix with nothing left under it. A
// part of the theme is written out where it is used (the library reads it there just so). What
// stays keeps its place, so the library prefers among it as it does in the whole definition.
const prune = (definitions, path) =>
  definitions.flatMap((definition) => {
    if (typeof definition === "string") {
      return lookups.has([...path, definition].filter((part) => part !== "").join("-")) ? [definition] : [];
    }
    if (typeof definition === "function") {
      if (definition.isThemeGetter === true) return prune(full.theme[themeKey(definition)] ?? [], path);
      const prefix = path.join("-");
      const reaches = (name) =>
        prefix === "" ? definition(name) : name.startsWith(`${prefix}-`) && definition(name.slice(prefix.length + 1));
      return [...lookups].some(reaches) ? [definition] : [];
    }
    const entries = Object.entries(definition)
      .map(([key, value]) => [key, prune(value, [...path, key])])
      .filter(([, value]) => value.length > 0);
    return entries.length > 0 ? [Object.fromEntries(entries)] : [];
  });

const definitions = new Map(
  Object.keys(full.classGroups)
    .filter(knows)
    .map((group) => [group, prune(full.classGroups[group], [])])
    .filter(([, pruned]) => pruned.length > 0),
);
const groups = [...definitions.keys()];
const kept = new Set(groups);

const validatorNames = new Map(Object.entries(validators).map(([name, fn]) => [fn, name]));
const usedValidators = new Set();

const write = (definition) => {
  if (typeof definition === "string") return JSON.stringify(definition);
  if (Array.isArray(definition)) return `[${definition.map(write).join(", ")}]`;
  if (typeof definition === "function") {
    const name = validatorNames.get(definition);
    if (name === undefined)
      throw new Error(`a class definition uses a function the library does not export: ${definition}`);
    usedValidators.add(name);
    return name;
  }
  return `{ ${Object.entries(definition)
    .map(([key, value]) => `${JSON.stringify(key)}: ${write(value)}`)
    .join(", ")} }`;
};

const restrict = (table) =>
  Object.entries(table)
    .filter(([group]) => kept.has(group))
    .map(([group, others]) => [group, others.filter((other) => kept.has(other))])
    .filter(([, others]) => others.length > 0)
    .map(([group, others]) => `    ${JSON.stringify(group)}: ${write(others)},`);

const classGroupLines = groups.map((group) => `    ${JSON.stringify(group)}: ${write(definitions.get(group))},`);
const conflictLines = restrict(full.conflictingClassGroups);
const modifierConflictLines = restrict(full.conflictingClassGroupModifiers);
const postfix = (full.postfixLookupClassGroups ?? []).filter((group) => kept.has(group));

const text = `// Written by \`npm run class-groups\` (scripts/class-groups.mjs) from the pages' sources; do not edit.
// The class groups \`cn\` merges by: those of the merging library's default configuration that a
// word of the pages' sources falls into, each with only the parts of its definition there that such
// a word can reach, and the conflicts among them. A merger built from the whole default
// configuration builds a lookup table of every class of every group in each page document that
// merges; this one knows only what the pages can ask it.
import { validators, type Config } from "tailwind-merge";

const {
${[...usedValidators]
  .sort()
  .map((name) => `  ${name},`)
  .join("\n")}
} = validators;

export const classGroupsConfig = (): Config<string, string> => ({
  cacheSize: ${full.cacheSize},
  theme: {},
  classGroups: {
${classGroupLines.join("\n")}
  },
  conflictingClassGroups: {
${conflictLines.join("\n")}
  },
  conflictingClassGroupModifiers: {
${modifierConflictLines.join("\n")}
  },
  postfixLookupClassGroups: ${write(postfix)},
  orderSensitiveModifiers: ${write(full.orderSensitiveModifiers)},
});
`;
writeFileSync(join(webRoot, CLASS_GROUPS_FILE), text);
console.log(`${CLASS_GROUPS_FILE}: ${groups.length} of ${Object.keys(full.classGroups).length} class groups`);
