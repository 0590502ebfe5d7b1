// The dialog that offers a found update. It has no way to be dismissed: once an update is
// offered it stays until the application restarts into it.
import { AlertIcon, Button, ExternalLinkIcon, LoaderIcon, openUrl } from "../shared";
import { useUpdate } from "./UpdateContext";

// The maker's web site, a deployment setting given to the page build.
const WEBSITE_URL: string = import.meta.env.VITE_WEXLOR_WEBSITE_URL || "https://wexlor.com";
export const CHANGELOG_URL = `${WEBSITE_URL.replace(/\/+$/, "")}/changelog`;

export function UpdateDialog() {
  const { updateAvailable, updateInfo, isUpdating, error, installUpdate } = useUpdate();
  if (!updateAvailable) return null;

  const openChangelog = async () => {
    try {
      await openUrl(CHANGELOG_URL);
    } catch (failure) {
      console.error("Failed to open changelog:", failure);
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
      <div
        role="dialog"
        aria-modal="true"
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
          <Button size="lg" className="h-auto min-h-10 w-full py-2" disabled={isUpdating} onClick={() => void installUpdate()}>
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
