// The live state of a system permission for a component: asked once when mounted, changed by the
// component's own checks and requests and by the grant events every request sends to every
// window, so a request made on one page shows on the other.
import { useCallback, useEffect, useState } from "react";
import { invoke, subscribeAll } from "../lib";
import { EVENTS, type CommandName, type EventName } from "../generated/contract";

export interface PermissionState {
  // null until the first answer, then the last known state.
  hasPermission: boolean | null;
  isChecking: boolean;
  checkPermission(): Promise<boolean>;
  requestPermission(): Promise<boolean>;
}

interface PermissionSpec {
  name: string; // the hook's name, for its log lines
  check: CommandName;
  request: CommandName;
  grantedEvent: EventName;
  deniedEvent: EventName;
  checkFailure: string;
  requestFailure: string;
}

function usePermission(spec: PermissionSpec): PermissionState {
  const [hasPermission, setHasPermission] = useState<boolean | null>(null);
  const [isChecking, setIsChecking] = useState(false);

  const checkPermission = useCallback(async () => {
    setIsChecking(true);
    try {
      const granted = await invoke<boolean>(spec.check);
      setHasPermission(granted);
      return granted;
    } catch (failure) {
      // A check that cannot answer counts as a refusal.
      console.error(spec.checkFailure, failure);
      setHasPermission(false);
      return false;
    } finally {
      setIsChecking(false);
    }
  }, [spec]);

  const requestPermission = useCallback(async () => {
    try {
      const granted = await invoke<boolean>(spec.request);
      setHasPermission(granted);
      return granted;
    } catch (failure) {
      // What is known stays: a failed request says nothing about the grant.
      console.error(spec.requestFailure, failure);
      return false;
    }
  }, [spec]);

  useEffect(() => {
    void checkPermission();
    const subscription = subscribeAll([
      [
        spec.grantedEvent,
        () => {
          console.log(`[${spec.name}] Permission granted event received`);
          setHasPermission(true);
        },
      ],
      [
        spec.deniedEvent,
        () => {
          console.log(`[${spec.name}] Permission denied event received`);
          setHasPermission(false);
        },
      ],
    ]);
    subscription.ready.catch((failure) => console.error(`[${spec.name}] Failed to listen:`, failure));
    return () => void subscription.release();
  }, [spec, checkPermission]);

  return { hasPermission, isChecking, checkPermission, requestPermission };
}

const MICROPHONE: PermissionSpec = {
  name: "useMicrophonePermission",
  check: "check_microphone_permission",
  request: "request_microphone_permission",
  grantedEvent: EVENTS.MICROPHONE_GRANTED,
  deniedEvent: EVENTS.MICROPHONE_DENIED,
  checkFailure: "Failed to check microphone permission:",
  requestFailure: "Failed to request microphone permission:",
};

const ACCESSIBILITY: PermissionSpec = {
  name: "useAccessibilityPermission",
  check: "check_accessibility_permission",
  request: "request_accessibility_permission",
  grantedEvent: EVENTS.ACCESSIBILITY_GRANTED,
  deniedEvent: EVENTS.ACCESSIBILITY_DENIED,
  checkFailure: "Failed to check accessibility permission:",
  requestFailure: "Failed to request accessibility permission:",
};

export function useMicrophonePermission(): PermissionState {
  return usePermission(MICROPHONE);
}

export function useAccessibilityPermission(): PermissionState {
  return usePermission(ACCESSIBILITY);
}
