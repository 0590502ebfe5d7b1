// The dashboard's update state: whether a found update is offered (the dialog is open), what it
// offers, whether its install runs and the error the dialog shows.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { UpdateService, type UpdateDescriptor } from "./updateService";

export interface UpdateInfo {
  version: string;
  body: string;
  update: UpdateDescriptor;
}

export interface UpdateValue {
  updateAvailable: boolean;
  updateInfo: UpdateInfo | null;
  isUpdating: boolean;
  error: string | null;
  setUpdateAvailable(info: UpdateInfo): void;
  installUpdate(): Promise<void>;
}

export const RELAUNCH_FAILED_TEXT = "Failed to relaunch after update. Please restart manually.";
export const DOWNLOAD_FAILED_TEXT = "Failed to download update. Please check your connection.";

const UpdateContext = createContext<UpdateValue | null>(null);

interface State {
  updateAvailable: boolean;
  updateInfo: UpdateInfo | null;
  isUpdating: boolean;
  error: string | null;
}

const initial: State = { updateAvailable: false, updateInfo: null, isUpdating: false, error: null };

export function UpdateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<State>(initial);

  const setUpdateAvailable = useCallback((info: UpdateInfo) => {
    // A second find replaces the first and clears an error shown for it.
    setState({ updateAvailable: true, updateInfo: info, isUpdating: false, error: null });
  }, []);

  useEffect(() => {
    const service = UpdateService.getInstance();
    service.onUpdateAvailable((update) =>
      setUpdateAvailable({ version: update.version, body: update.body ?? "", update }),
    );
    return () => service.removeUpdateCallback();
  }, [setUpdateAvailable]);

  const installUpdate = useCallback(async () => {
    const info = state.updateInfo;
    if (!info) return;
    setState((s) => ({ ...s, isUpdating: true, error: null }));
    try {
      await UpdateService.getInstance().installUpdate(info.update);
      // Still here: the restart did not end the page.
      setState((s) => ({ ...s, isUpdating: false, error: RELAUNCH_FAILED_TEXT }));
    } catch (failure) {
      console.error("Failed to install update:", failure);
      // Command failures arrive as plain text, which the user would not make sense of.
      const text = failure instanceof Error ? failure.message : DOWNLOAD_FAILED_TEXT;
      setState((s) => ({ ...s, isUpdating: false, error: text }));
    }
  }, [state.updateInfo]);

  const value = useMemo<UpdateValue>(
    () => ({ ...state, setUpdateAvailable, installUpdate }),
    [state, setUpdateAvailable, installUpdate],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): UpdateValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useUpdate must be used within an UpdateProvider");
  return value;
}
