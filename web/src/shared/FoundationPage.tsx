// A plain page on the shared foundation for the windows whose own pages are not built yet: it
// places the toaster and tells whether the settings record reached the page.
import { useSettings } from "../SettingsContext";
import { LoaderIcon } from "./icons";
import { Toaster } from "./toaster";

export function FoundationPage({ title }: { title: string }) {
  const { settings, isLoading, error } = useSettings();
  return (
    <main className="flex min-h-screen flex-col gap-4 p-6">
      <Toaster />
      <h1 className="text-lg font-semibold">{title}</h1>
      {error ? (
        <p role="alert" className="text-destructive">
          {error.message}
        </p>
      ) : isLoading && !settings ? (
        <p className="flex items-center gap-2 text-muted-foreground">
          <LoaderIcon className="size-4 animate-spin" aria-hidden /> Loading settings…
        </p>
      ) : (
        <p className="text-muted-foreground">Settings loaded</p>
      )}
    </main>
  );
}
