// The microphone picker: a searchable list of the system's input devices.
//
// Devices come and go while the page stays loaded for the whole run, and the tray can choose a
// microphone plugged in after the page loaded. The list is therefore fetched again whenever the
// native side says the device changed and whenever the picker opens, and a selected device
// missing from the list is only given up (switched back to the system default) when it is still
// missing from a list fetched while it was already selected.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { invoke, subscribeAll } from "../lib";
import { Button, MicIcon, cn, notify } from "../shared";
import { UpDownChevronIcon } from "./icons";
import { CommandList, Popover } from "./kit";
import { EVENTS } from "../generated/contract";

export interface MicrophoneSelectorProps {
  value: string | null;
  onValueChange(device: string | null): void;
  className?: string;
}

export function microphoneLabel(value: string | null, devices: readonly string[]): string {
  if (!value) return "Default";
  return devices.includes(value) ? value : value + " (Not Available)";
}

interface DeviceList {
  names: string[];
  // The selection at the moment this list was asked for: the list can only speak for it.
  fetchedFor: string | null;
}

export function MicrophoneSelector({ value, onValueChange, className }: MicrophoneSelectorProps) {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<DeviceList>({ names: [], fetchedFor: null });
  const [loading, setLoading] = useState(false);
  const selection = useRef(value);
  selection.current = value;
  // The selection a fetch was started for on its own, so a failing fetch is not repeated.
  const verifying = useRef<string | null | undefined>(undefined);
  // The selection already announced as gone, so it is announced once.
  const announced = useRef<string | null>(null);
  const mounted = useRef(true);

  const fetchDevices = useCallback(async (initial = false) => {
    const fetchedFor = selection.current;
    if (initial) setLoading(true);
    try {
      const names = await invoke<string[]>("get_audio_devices");
      console.log("Fetched audio devices:", names);
      if (mounted.current) setList({ names: Array.isArray(names) ? names : [], fetchedFor });
    } catch (failure) {
      console.error("Failed to fetch audio devices:", failure);
      notify("error", "Failed to load audio devices");
    } finally {
      if (initial && mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void fetchDevices(true);
    const subscription = subscribeAll([[EVENTS.AUDIO_DEVICE_CHANGED, () => void fetchDevices()]]);
    subscription.ready.catch((failure) => console.error("Failed to listen for audio device changes:", failure));
    return () => {
      mounted.current = false;
      void subscription.release();
    };
  }, [fetchDevices]);

  useEffect(() => {
    if (!value || list.names.includes(value)) {
      verifying.current = undefined;
      announced.current = null;
      return;
    }
    if (list.names.length === 0) return;
    if (list.fetchedFor !== value) {
      // The list predates this selection: ask again before judging it.
      if (verifying.current !== value) {
        verifying.current = value;
        void fetchDevices();
      }
      return;
    }
    if (announced.current === value) return;
    announced.current = value;
    console.log("Selected microphone is no longer available:", value);
    notify("info", value + " is no longer available, switching to default microphone");
    onValueChange(null);
  }, [value, list, fetchDevices, onValueChange]);

  const onOpenChange = (next: boolean) => {
    setOpen(next);
    if (next) void fetchDevices();
  };

  const choose = (device: string | null) => {
    console.log("Selecting microphone: " + (device ?? "Default"));
    onValueChange(device);
    setOpen(false);
  };

  const popoverId = useId();
  const items = [
    { key: "\u0000default", label: "Default", selected: !value, onSelect: () => choose(null) },
    ...list.names.map((name) => ({ key: name, label: name, selected: name === value, onSelect: () => choose(name) })),
  ];

  return (
    <Popover
      id={popoverId}
      label="Choose a microphone"
      open={open}
      onOpenChange={onOpenChange}
      className="w-[260px]"
      trigger={
        <Button
          variant="outline"
          role="combobox"
          aria-expanded={open}
          aria-controls={popoverId}
          aria-haspopup="dialog"
          aria-label="Microphone"
          disabled={loading}
          onClick={() => onOpenChange(!open)}
          className={cn("w-[260px] justify-between", className)}
        >
          <span className="flex min-w-0 items-center gap-2">
            <MicIcon className="size-4 shrink-0" aria-hidden />
            <span className="truncate">{microphoneLabel(value, list.names)}</span>
          </span>
          <UpDownChevronIcon className="size-4 shrink-0 opacity-50" aria-hidden />
        </Button>
      }
    >
      <CommandList label="Microphones" placeholder="Search microphone..." empty="No microphone found." items={items} />
    </Popover>
  );
}
