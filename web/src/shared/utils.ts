import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins style classes; of two utility classes that set the same property the later one wins.
export function cn(...classes: ClassValue[]): string {
  return twMerge(clsx(classes));
}

// What a page shows for a failed call: an error's message or the native side's plain text, or
// the page's own fallback when that is empty.
export function failureText(failure: unknown, fallback: string): string {
  const text = failure instanceof Error ? failure.message : failure == null ? "" : String(failure);
  return text.trim() === "" ? fallback : text;
}
