// The page interface: how a page reaches the native side. Pages import it; the framework also
// injects the same code into every page (remote ones included) as the global `__WEXLOR__`.
//
// The native side installs a transport on `window.__WEXLOR_INTERNALS__` before any page script
// runs. A command call answers the handler's JSON result, or rejects with the plain text the
// native side gave (an access refusal, "Command x not found", or the handler's own error).

import type {
  CommandName,
  Commands,
  EventName,
  EventPayloads,
  ServiceCommandName,
  ServiceCommands,
} from "../generated/contract";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type InvokeArgs = Record<string, unknown>;

// The framework's own services ("app.name", "event.listen"): a dotted name, outside the
// application's command table. The contract module types the ones the framework's table declares;
// any other dotted name (a service registered at start, such as the updater's) is untyped.
export type ServiceCommand = `${string}.${string}`;
type UntypedServiceCommand<S extends ServiceCommand> = S extends ServiceCommandName ? never : S;
// The arguments of an application command; a command whose arguments may all be left out may be
// called without them.
type CommandArgs<C extends CommandName> = {} extends Commands[C]["args"]
  ? [args?: Commands[C]["args"]]
  : [args: Commands[C]["args"]];
type ServiceArgs<S extends ServiceCommandName> = {} extends ServiceCommands[S]["args"]
  ? [args?: ServiceCommands[S]["args"]]
  : [args: ServiceCommands[S]["args"]];
// An explicitly given type wins over the contract's (a page that narrows a JSON answer).
type Given<T, Fallback> = [T] extends [never] ? Fallback : T;

export interface Transport {
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: EventMessage<T>) => void;
export type UnlistenFn = () => Promise<void>;

// Which window's events to receive. Every event reaches every window's listeners, so the target
// is only passed on with the registration.
export type EventTarget = { kind: "Any" } | { kind: "Window"; label: string };

interface Subscription {
  event: string;
  eventId: number;
}

interface Internals {
  transport?: Transport;
  callbacks: Map<number, (data: unknown) => void>;
  nextCallbackId: number;
  // Registered listeners by callback id.
  subscriptions: Map<number, Subscription>;
  runCallback(id: number, data: unknown): void;
  // Called by the native side with every event; it reaches each listener of that name.
  dispatchEvent(event: string, payload: unknown): void;
}

// Commands of the framework's event service.
export const EVENT_LISTEN = "event.listen";
export const EVENT_UNLISTEN = "event.unlisten";

type HostWindow = { __WEXLOR_INTERNALS__?: Internals };

// The native bootstrap may have created the object with only its transport; the rest is
// completed here on first use.
function internals(): Internals {
  const host = globalThis as unknown as HostWindow;
  const state = (host.__WEXLOR_INTERNALS__ ??= {} as Internals);
  if (!state.callbacks) {
    state.callbacks = new Map();
    state.nextCallbackId = 1;
    state.subscriptions = new Map();
    state.runCallback = (id, data) => state.callbacks.get(id)?.(data);
    state.dispatchEvent = (event, payload) => {
      // A copy: a listener may unlisten (or listen) while the event is being handed out.
      for (const [callbackId, sub] of [...state.subscriptions]) {
        if (sub.event !== event) continue;
        try {
          state.runCallback(callbackId, { event, id: sub.eventId, payload });
        } catch (error) {
          console.error(`[wexlor] listener of ${event} failed:`, error);
        }
      }
    };
  }
  return state;
}

// The native side may answer a rejection as an Error or as a bare value; pages always see text.
function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

// An application command or one of the framework's services, typed by the contract module
// generated from the native command rows.
export function invoke<T = never, C extends CommandName = CommandName>(
  cmd: C,
  ...args: CommandArgs<C>
): Promise<Given<T, Commands[C]["result"]>>;
export function invoke<T = never, S extends ServiceCommandName = ServiceCommandName>(
  cmd: S,
  ...args: ServiceArgs<S>
): Promise<Given<T, ServiceCommands[S]["result"]>>;
export function invoke<T = JsonValue, S extends ServiceCommand = ServiceCommand>(
  cmd: S & UntypedServiceCommand<S>,
  args?: InvokeArgs,
): Promise<T>;
export async function invoke(cmd: string, args: InvokeArgs = {}): Promise<unknown> {
  const transport = internals().transport;
  if (!transport) throw "native bridge unavailable";
  try {
    return await transport.invoke(cmd, args);
  } catch (reason) {
    throw rejectionText(reason);
  }
}

// An event of the contract module generated from the native event table.
export async function listen<T = never, E extends EventName = EventName>(
  event: E,
  handler: EventCallback<Given<T, EventPayloads[E]>>,
  options: { target?: EventTarget } = {},
): Promise<UnlistenFn> {
  const state = internals();
  const callbackId = state.nextCallbackId++;
  state.callbacks.set(callbackId, (data) => handler(data as EventMessage<Given<T, EventPayloads[E]>>));
  let eventId: number;
  try {
    eventId = await invoke<number>(EVENT_LISTEN, {
      event,
      target: options.target ?? { kind: "Any" },
      handler: callbackId,
    });
  } catch (reason) {
    state.callbacks.delete(callbackId);
    throw reason;
  }
  state.subscriptions.set(callbackId, { event, eventId });
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    state.callbacks.delete(callbackId);
    state.subscriptions.delete(callbackId);
    await invoke(EVENT_UNLISTEN, { event, eventId });
  };
}

export async function once<T = never, E extends EventName = EventName>(
  event: E,
  handler: EventCallback<Given<T, EventPayloads[E]>>,
  options: { target?: EventTarget } = {},
) {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T, E>(
    event,
    (message) => {
      if (fired) return;
      fired = true;
      handler(message);
      void unlisten?.();
    },
    options,
  );
  return unlisten;
}

export const pageInterface = { invoke, listen, once };
