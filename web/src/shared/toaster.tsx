// The toaster of the dashboard and the onboarding wizard: one per page, at the top centre.
import type { CSSProperties } from "react";
import { Toaster as Sonner, toast } from "sonner";

export const TOAST_DURATION_MS = 4000;

export function Toaster() {
  return (
    <Sonner
      position="top-center"
      theme="light"
      duration={TOAST_DURATION_MS}
      visibleToasts={3}
      gap={14}
      offset={24}
      style={{ "--width": "356px" } as CSSProperties}
    />
  );
}

type Kind = "success" | "info" | "warning" | "error";

// Shows a toast message of one of the four kinds, with an optional second line; it stays for the
// toaster's time unless a duration is given.
export function notify(kind: Kind, text: string, description?: string, durationMs?: number) {
  const options = {
    ...(description === undefined ? {} : { description }),
    ...(durationMs === undefined ? {} : { duration: durationMs }),
  };
  toast[kind](text, Object.keys(options).length === 0 ? undefined : options);
}
