import { clsx, type ClassValue } from "clsx";
import { createTailwindMerge } from "tailwind-merge";
import { classGroupsConfig } from "./classGroups";

// Knows only the classes the pages use (see classGroups.ts), so the lookup table each page builds
// at its first merge stays small; it merges those classes as the library's default does.
const merge = createTailwindMerge(classGroupsConfig);

// Joins style classes; of two utility classes that set the same property the later one wins.
export function cn(...classes: ClassValue[]): string {
  return merge(clsx(classes));
}

// What a page shows for a failed call: an error's message or the native side's plain text, or
// the page's own fallback when that is empty.
export function failureText(failure: unknown, fallback: string): string {
  // The bridge rejects with text; anything else is shown as the engine writes it.
  // oxlint-disable-next-line typescript/no-base-to-string
  const text = failure instanceof Error ? failure.message : failure == null ? "" : String(failure);
  return text.trim() === "" ? fallback : text;
}
