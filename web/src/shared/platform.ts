// What the pages need to know of the system they run on.
import { invoke } from "../lib";

// Set by the framework's OS-information page script before any page script runs.
interface OsInternals {
  os_type?: string;
}
const osInternals = (globalThis as { __WEXLOR_OS_INTERNALS__?: OsInternals }).__WEXLOR_OS_INTERNALS__;

// Fixed for the page's whole life: the system does not change under a running page.
export const isMacOS: boolean = osInternals?.os_type === "macos";

// Opens a web address or a path with the system's default handler; fails with the service's text.
export async function openUrl(target: string): Promise<void> {
  await invoke("shell.open", { path: target });
}
