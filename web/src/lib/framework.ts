// The framework's own services as the local pages call them (the same commands the global
// interface of every page reaches). A service the framework does not offer yet rejects with
// "Command <name> not found".
import { invoke } from "./wexlor";

export const app = {
  getName: () => invoke<string>("app.name"),
  getVersion: () => invoke<string>("app.version"),
  getFrameworkVersion: () => invoke<string>("app.framework_version"),
};

// Operations on the window that shows the calling page.
export const currentWindow = {
  show: () => invoke<null>("window.show"),
  hide: () => invoke<null>("window.hide"),
  setFocus: () => invoke<null>("window.set_focus"),
  center: () => invoke<null>("window.center"),
  close: () => invoke<null>("window.close"),
  isVisible: () => invoke<boolean>("window.is_visible"),
};

export const appProcess = {
  exit: (code = 0) => invoke<null>("process.exit", { code }),
  relaunch: () => invoke<null>("process.restart"),
};

// Launch at login for the current user: the application starts when the user's session begins.
export const launchAtLogin = {
  isEnabled: () => invoke<boolean>("autostart.is_enabled"),
  enable: () => invoke<null>("autostart.enable"),
  disable: () => invoke<null>("autostart.disable"),
};

export type DialogKind = "info" | "warning" | "error";

export interface AskOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
}

// Message dialogs over the calling window. `ask` answers true for the yes button, false for the
// no button and for a dialog closed without an answer.
export const dialogs = {
  ask: (message: string, options: AskOptions = {}) => invoke<boolean>("dialog.ask", { message, ...options }),
};
