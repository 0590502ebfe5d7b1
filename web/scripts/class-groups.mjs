// Writes src/shared/classGroups.ts: the class groups `cn` merges by, cut down from the merging
// library's default configuration to the groups that a word of the pages' sources falls into.
// Run `npm run class-groups` after the pages use a class of a group not yet in the file (the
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
const groups = Object.keys(full.classGroups).filter(knows);
const kept = new Set(groups);

const validatorNames = new Map(Object.entries(validators).map(([name, fn]) => [fn, name]));
const usedValidators = new Set();
const usedThemeKeys = new Set();

const themeKey = (getter) => {
  let key;
  getter(new Proxy({}, { get: (_, property) => ((key = property), []) }));
  return key;
};

const write = (definition) => {
  if (typeof definition === "string") return JSON.stringify(definition);
  if (Array.isArray(definition)) return `[${definition.map(write).join(", ")}]`;
  if (typeof definition === "function") {
    if (definition.isThemeGetter === true) {
      const key = themeKey(definition);
      usedThemeKeys.add(key);
      return `fromTheme(${JSON.stringify(key)})`;
    }
    const name = validatorNames.get(definition);
    if (name === undefined) throw new Error(`a class definition uses a function the library does not export: ${definition}`);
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

const classGroupLines = groups.map((group) => `    ${JSON.stringify(group)}: ${write(full.classGroups[group])},`);
const conflictLines = restrict(full.conflictingClassGroups);
const modifierConflictLines = restrict(full.conflictingClassGroupModifiers);
// The theme is written last: the groups above name the parts of it they use.
const themeLines = [...usedThemeKeys].sort().map((key) => `    ${JSON.stringify(key)}: ${write(full.theme[key] ?? [])},`);
const postfix = (full.postfixLookupClassGroups ?? []).filter((group) => kept.has(group));

const text = `// Written by \`npm run class-groups\` (scripts/class-groups.mjs) from the pages' sources; do not edit.
// The class groups \`cn\` merges by: those of the merging library's default configuration that a
// word of the pages' sources falls into, defined as there, with the conflicts among them. A merger
// built from the whole default configuration builds its lookup table of every class group in
// every page document that merges; this one knows only what the pages use.
import { fromTheme, validators, type Config } from "tailwind-merge";

const {
${[...usedValidators]
  .sort()
  .map((name) => `  ${name},`)
  .join("\n")}
} = validators;

export const classGroupsConfig = (): Config<string, string> => ({
  cacheSize: ${full.cacheSize},
  theme: {
${themeLines.join("\n")}
  },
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
