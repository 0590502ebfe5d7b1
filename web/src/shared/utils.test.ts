// `cn` knows only the class groups the pages use; for everything the pages can hand it, it must
// answer exactly what the merging library's full default configuration answers.
import { join } from "node:path";
import { twMerge } from "tailwind-merge";
import { classTokens, cnCalls } from "../../scripts/class-tokens.mjs";
import { cn } from "./utils";

const webRoot = join(import.meta.dirname, "..", "..");
const tokens = classTokens(webRoot);

type Merge = (...classes: string[]) => string;

// The class lists on which `merge` and `reference` answer differently, among: every word alone,
// every word twice (a merger drops the first copy only of what it takes for a class), and every
// ordered pair of two words that either takes for a class. The pairs settle every longer list as
// well: a merger walks a list from its end, keeps a class unless a class it kept further on sets the
// same property (under the same variants), and keeps what it does not take for a class. Whether a
// kept class removes an earlier one depends on those two alone, which their pair shows, the last
// class is always kept, and a word neither takes for a class stays and removes nothing; so two
// mergers that agree on these lists keep the same classes of any list of these words.
function differences(merge: Merge, reference: Merge, words: readonly string[], limit = 20): string[] {
  const found: string[] = [];
  const check = (...list: string[]) => {
    const got = merge(...list);
    const want = reference(...list);
    if (got !== want)
      found.push(`${JSON.stringify(list.join(" "))}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
    return got === want;
  };
  const classes = words.filter((word) => {
    check(word);
    const same = check(word, word);
    return !same || reference(word, word) === word;
  });
  for (const first of classes) {
    for (const second of classes) {
      if (first !== second) check(first, second);
      if (found.length >= limit) return found;
    }
  }
  return found;
}

describe("cn", () => {
  it("finds the classes wherever the pages write them", () => {
    // A look in the button's table, a class list in a component's own call, a class attribute of
    // the markup, and a value in brackets.
    for (const written of [
      "hover:bg-primary/90",
      "focus-visible:ring-offset-background",
      "sr-only",
      "rounded-[calc(var(--radius)-4px)]",
    ]) {
      expect(tokens).toContain(written);
    }
  });

  it("lets the later of two classes that set the same property win", () => {
    const cases: Array<[string[], string]> = [
      [["px-2 py-1", "p-3"], "p-3"],
      [["p-3", "px-2"], "p-3 px-2"],
      [["text-sm text-muted-foreground", "text-foreground"], "text-sm text-foreground"],
      [["text-sm", "text-[14px]"], "text-[14px]"],
      [["bg-primary hover:bg-accent", "bg-secondary"], "hover:bg-accent bg-secondary"],
      [["rounded-md", "rounded-[4px]"], "rounded-[4px]"],
      [["h-9 px-4 py-2", "h-8 px-3"], "py-2 h-8 px-3"],
      [["w-[260px] justify-between", "w-full"], "justify-between w-full"],
      [["font-medium", "font-bold"], "font-bold"],
      [["outline-none", "focus-visible:ring-2", "focus:ring-2"], "outline-none focus-visible:ring-2 focus:ring-2"],
      [["border", "border-b-2"], "border border-b-2"],
      [["opacity-50", "disabled:opacity-50"], "opacity-50 disabled:opacity-50"],
      [["wexlor-pill", "wexlor-pill"], "wexlor-pill wexlor-pill"],
    ];
    for (const [classes, merged] of cases) expect(cn(...classes), classes.join(" | ")).toBe(merged);
  });

  it("merges every class of the pages, alone, twice and in pairs, as the full default does", () => {
    // On failure, the pages use a class the table does not have yet: run `npm run class-groups`
    // to write src/shared/classGroups.ts afresh.
    expect(differences(cn, twMerge, tokens)).toEqual([]);
  });

  it("merges each call's own class lists as the full default does", () => {
    const calls = cnCalls(webRoot);
    expect(calls.length).toBeGreaterThan(0);
    for (const { where, literals } of calls) expect(cn(...literals), where).toBe(twMerge(...literals));
  });

  it("reports a class the pages do not use yet", () => {
    // Scroll margins are a group the table leaves out; the table has the overflow group, but of
    // its values only those the pages use.
    for (const unused of [["scroll-m-4", "scroll-mx-2"], ["overflow-auto"]]) {
      const found = differences(cn, twMerge, [...tokens, ...unused]);
      expect(found.length, unused.join(" ")).toBeGreaterThan(0);
      for (const difference of found)
        expect(
          unused.some((word) => difference.includes(word)),
          difference,
        ).toBe(true);
    }
  });
});
