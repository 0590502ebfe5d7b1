// Subscribing a component to several native events at once.
//
// Registration is asynchronous: a component may go away before all of its listeners are
// registered. The cleanup therefore waits until every registration has ended and only then
// removes them all, so no listener outlives the component that asked for it.
import type { EventName, EventPayloads } from "../generated/contract";
import { listen, type UnlistenFn } from "./wexlor";

// A listener of one event, given the payload that event carries (for a union of names, the
// payload of any of them).
export type PayloadHandler<E extends EventName = EventName> = (payload: EventPayloads[E]) => void;
// Events with their listeners, each listener typed by its own event's name: in a list written out,
// `[EVENTS.AUDIO_LEVEL, (level) => ...]` gives `level` the type of the audio level's payload.
export type HandlersFor<E extends readonly EventName[]> = {
  [K in keyof E]: readonly [event: E[K], handler: PayloadHandler<E[K]>];
};
// One event with its listener, for lists built elsewhere.
export type EventHandler = { [E in EventName]: readonly [event: E, handler: PayloadHandler<E>] }[EventName];
export type EventHandlers = ReadonlyArray<EventHandler>;

export interface Subscription {
  // Settles when every registration has ended; rejects with the first refusal's text.
  ready: Promise<void>;
  // Removes every listener registered so far and every one still being registered.
  release(): Promise<void>;
}

// Registers the handlers one after another; each receives only the event's payload.
export function subscribeAll<const E extends readonly EventName[]>(handlers: HandlersFor<E>): Subscription;
export function subscribeAll(handlers: EventHandlers): Subscription;
export function subscribeAll(handlers: EventHandlers): Subscription {
  const registered: UnlistenFn[] = [];
  let released = false;
  const ready = (async () => {
    for (const [event, handler] of handlers) {
      if (released) return;
      const deliver = handler as PayloadHandler;
      registered.push(await listen<EventPayloads[typeof event]>(event, (message) => deliver(message.payload)));
    }
  })();
  const release = async () => {
    released = true;
    await ready.catch(() => undefined);
    await Promise.allSettled(registered.splice(0).map((unlisten) => unlisten()));
  };
  return { ready, release };
}
