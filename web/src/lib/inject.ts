// Entry of the injected copy of the page interface: exposes it as one global object.
import { pageInterface } from "./wexlor";

(globalThis as unknown as { __WEXLOR__?: typeof pageInterface }).__WEXLOR__ = pageInterface;
