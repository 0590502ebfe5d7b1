// A native side for page tests: answers commands from a table, records every call, and sends
// events the way the framework does, to the listeners registered at that moment.
import { vi } from "vitest";
import type { EventName, EventPayloads } from "../generated/contract";
import { EVENT_LISTEN, EVENT_UNLISTEN, type Transport } from "../lib";

type Answer = (args: Record<string, unknown>) => unknown;

interface Internals {
  transport?: Transport;
  dispatchEvent?(event: string, payload: unknown): void;
  subscriptions?: Map<number, { event: string }>;
}

const host = globalThis as unknown as { __WEXLOR_INTERNALS__?: Internals };

export interface FakeNative {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  // Commands other than the event service's, in call order.
  commands(): string[];
  answer(cmd: string, fn: Answer): void;
  // Only events the native side declares, each with its payload's type: a renamed or unknown event,
  // or a payload of another shape, fails the type check. Null (also when the payload is left out)
  // stands for a payload that is missing, which every page must survive.
  emit<E extends EventName>(event: E, payload?: EventPayloads[E] | null): void;
  // Names of the events that have a listener now, one entry per listener.
  listening(): string[];
  // Lets pending registrations and answers settle.
  settle(): Promise<void>;
}

export function installFakeNative(answers: Record<string, Answer> = {}): FakeNative {
  const table = new Map(Object.entries(answers));
  const calls: FakeNative["calls"] = [];
  let nextEventId = 1;
  const transport: Transport = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args: structuredClone(args) });
      if (cmd === EVENT_LISTEN) return nextEventId++;
      if (cmd === EVENT_UNLISTEN) return null;
      const fn = table.get(cmd);
      if (!fn) throw `Command ${cmd} not found`;
      return fn(args);
    }),
  };
  host.__WEXLOR_INTERNALS__ = { transport };
  return {
    calls,
    commands: () => calls.map((c) => c.cmd).filter((c) => c !== EVENT_LISTEN && c !== EVENT_UNLISTEN),
    answer: (cmd, fn) => void table.set(cmd, fn),
    emit: (event, payload = null) => host.__WEXLOR_INTERNALS__?.dispatchEvent?.(event, payload),
    listening: () => [...(host.__WEXLOR_INTERNALS__?.subscriptions?.values() ?? [])].map((s) => s.event).sort(),
    settle: async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    },
  };
}

export function removeFakeNative() {
  host.__WEXLOR_INTERNALS__ = undefined;
}
