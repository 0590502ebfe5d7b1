// The dialog that offers a found update. It has no way to be dismissed: once an update is
// offered it stays until the application restarts into it.
import { useEffect, useRef, type KeyboardEvent } from "react";
import { AlertIcon, Button, ExternalLinkIcon, LoaderIcon, openUrl } from "../shared";
import { useUpdate } from "./UpdateContext";

// The maker's web site, a deployment setting given to the page build.
const WEBSITE_URL: string = import.meta.env.VITE_WEXLOR_WEBSITE_URL || "https://wexlor.com";
export const CHANGELOG_URL = `${WEBSITE_URL.replace(/\/+$/, "")}/changelog`;

function focusables(root: HTMLElement | null): HTMLElement[] {
  if (!root) return [];
  return [...root.querySelectorAll<HTMLElement>("button, [href], input, select, textarea, [tabindex]")].filter(
    (element) => element !== root && element.tabIndex >= 0 && !element.hasAttribute("disabled"),
  );
}

export function UpdateDialog() {
  const { updateAvailable, updateInfo, isUpdating, error, installUpdate } = useUpdate();
  const dialog = useRef<HTMLDivElement>(null);

  // A modal dialog: the focus starts on its first button and Tab keeps it inside, so nothing
  // behind it (the reset button included) can be reached while it is up.
  useEffect(() => {
    if (updateAvailable) focusables(dialog.current)[0]?.focus();
  }, [updateAvailable]);

  if (!updateAvailable) return null;

  const keepFocus = (event: KeyboardEvent) => {
    if (event.key !== "Tab") return;
    const inside = focusables(dialog.current);
    if (inside.length === 0) {
      event.preventDefault();
      return;
    }
    const at = inside.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (at <= 0 ? inside.length - 1 : at - 1) : at === inside.length - 1 ? 0 : at + 1;
    event.preventDefault();
    inside[next].focus();
  };

  const openChangelog = async () => {
    try {
      await openUrl(CHANGELOG_URL);
    } catch (failure) {
      console.error("Failed to open changelog:", failure);
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
      {/* The dialog keeps the focus inside itself (Tab wraps around), which takes a key handler on it. */}
      {/* oxlint-disable-next-line jsx-a11y/no-noninteractive-element-interactions */}
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        onKeyDown={keepFocus}
        aria-labelledby="update-dialog-title"
        aria-describedby="update-dialog-description"
        className="flex w-full max-w-md flex-col gap-4 rounded-lg border bg-background p-6 shadow-lg"
      >
        <header className="flex flex-col gap-1 text-center">
          <h2 id="update-dialog-title" className="text-lg font-semibold">
            🎉 Update Available
          </h2>
          <p id="update-dialog-description" className="text-sm text-muted-foreground">
            A new version is ready to install
          </p>
        </header>
        <div className="flex flex-col items-center gap-3">
          <span className="rounded-md border px-2 py-0.5 text-xs font-semibold">v{updateInfo?.version}</span>
          <Button variant="link" size="sm" disabled={isUpdating} onClick={() => void openChangelog()}>
            📋 View full changelog
            <ExternalLinkIcon className="size-3" aria-hidden />
          </Button>
          {error && (
            <div
              role="alert"
              className="flex w-full items-start gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-700"
            >
              <AlertIcon className="mt-0.5 size-4 shrink-0" aria-hidden />
              <span>{error}</span>
            </div>
          )}
        </div>
        <footer>
          <Button
            size="lg"
            className="h-auto min-h-10 w-full py-2"
            disabled={isUpdating}
            onClick={() => void installUpdate()}
          >
            {isUpdating ? (
              <span className="flex items-center gap-2">
                <LoaderIcon className="size-4 animate-spin" aria-hidden />
                <span className="flex flex-col items-start">
                  <span>Downloading update...</span>
                  <span className="text-xs opacity-80">Please wait a bit</span>
                </span>
              </span>
            ) : (
              "Update Now"
            )}
          </Button>
        </footer>
      </div>
    </div>
  );
}
