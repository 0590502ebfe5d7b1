// Subscribing a component to several native events at once.
//
// Registration is asynchronous: a component may go away before all of its listeners are
// registered. The cleanup therefore waits until every registration has ended and only then
// removes them all, so no listener outlives the component that asked for it.
import type { EventName } from "../generated/contract";
import { listen, type UnlistenFn } from "./wexlor";

export type PayloadHandler = (payload: never) => void;
export type EventHandlers = ReadonlyArray<readonly [event: EventName, handler: PayloadHandler]>;

export interface Subscription {
  // Settles when every registration has ended; rejects with the first refusal's text.
  ready: Promise<void>;
  // Removes every listener registered so far and every one still being registered.
  release(): Promise<void>;
}

// Registers the handlers one after another; each receives only the event's payload.
export function subscribeAll(handlers: EventHandlers): Subscription {
  const registered: UnlistenFn[] = [];
  let released = false;
  const ready = (async () => {
    for (const [event, handler] of handlers) {
      if (released) return;
      registered.push(await listen<unknown>(event, (message) => handler(message.payload as never)));
    }
  })();
  const release = async () => {
    released = true;
    await ready.catch(() => undefined);
    await Promise.allSettled(registered.splice(0).map((unlisten) => unlisten()));
  };
  return { ready, release };
}
