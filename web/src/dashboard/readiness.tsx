// What the application can do with the system grants it holds, for every part of the dashboard.
import { createContext, useContext, useMemo, type ReactNode } from "react";
import { useAccessibilityPermission, useMicrophonePermission } from "../shared";

export interface Readiness {
  hasAccessibilityPermission: boolean | null;
  hasMicrophonePermission: boolean | null;
  canRecord: boolean;
  canAutoInsert: boolean;
  isFullyReady: boolean;
  isLoading: boolean;
  requestAccessibilityPermission(): Promise<boolean>;
  requestMicrophonePermission(): Promise<boolean>;
  checkAccessibilityPermission(): Promise<boolean>;
  checkMicrophonePermission(): Promise<boolean>;
}

const ReadinessContext = createContext<Readiness | null>(null);

export function ReadinessProvider({ children }: { children: ReactNode }) {
  const accessibility = useAccessibilityPermission();
  const microphone = useMicrophonePermission();
  const value = useMemo<Readiness>(
    () => ({
      hasAccessibilityPermission: accessibility.hasPermission,
      hasMicrophonePermission: microphone.hasPermission,
      canRecord: microphone.hasPermission === true,
      canAutoInsert: accessibility.hasPermission === true,
      isFullyReady: microphone.hasPermission === true && accessibility.hasPermission === true,
      isLoading:
        accessibility.isChecking ||
        microphone.isChecking ||
        accessibility.hasPermission === null ||
        microphone.hasPermission === null,
      requestAccessibilityPermission: accessibility.requestPermission,
      requestMicrophonePermission: microphone.requestPermission,
      checkAccessibilityPermission: accessibility.checkPermission,
      checkMicrophonePermission: microphone.checkPermission,
    }),
    [accessibility, microphone],
  );
  return <ReadinessContext.Provider value={value}>{children}</ReadinessContext.Provider>;
}

export function useReadiness(): Readiness {
  const value = useContext(ReadinessContext);
  if (!value) throw new Error("useReadiness must be used within a ReadinessProvider");
  return value;
}
