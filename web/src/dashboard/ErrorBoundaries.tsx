// What the dashboard shows instead of a part that failed to draw: the failure and a way to draw
// that part again, so one broken section never leaves the user with a blank window.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "../shared";
import { AlertIcon, RetryIcon } from "./icons";

interface BoundaryState {
  error: Error | null;
  // Changed by "Try again", so the content is drawn afresh rather than reused.
  attempt: number;
}

function messageOf(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  return message === "" ? "An unexpected error occurred" : message;
}

export class PageErrorBoundary extends Component<{ root?: boolean; children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null, attempt: 0 };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { error: error instanceof Error ? error : new Error(messageOf(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Error caught by boundary:", error, info.componentStack);
    if (this.props.root) console.error("Root error boundary caught:", error);
  }

  render() {
    const { error, attempt } = this.state;
    if (!error) return <ReactFragmentKey key={attempt}>{this.props.children}</ReactFragmentKey>;
    return (
      <div role="alert" className="flex min-h-[200px] flex-col items-center justify-center gap-3 p-6 text-center">
        <AlertIcon className="size-10 text-destructive" aria-hidden />
        <h2 className="text-lg font-semibold">Something went wrong</h2>
        <p className="max-w-md text-sm text-muted-foreground">{messageOf(error)}</p>
        <Button variant="outline" size="sm" onClick={() => this.setState({ error: null, attempt: attempt + 1 })}>
          <RetryIcon className="size-4" aria-hidden />
          Try again
        </Button>
      </div>
    );
  }
}

export class PermissionErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null, attempt: 0 };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { error: error instanceof Error ? error : new Error(messageOf(error)) };
  }

  componentDidCatch(error: unknown) {
    console.error("Permission component error:", error);
  }

  render() {
    const { error, attempt } = this.state;
    if (!error) return <ReactFragmentKey key={attempt}>{this.props.children}</ReactFragmentKey>;
    return (
      <div role="alert" className="flex flex-col items-center justify-center gap-3 p-8 text-center">
        <AlertIcon className="size-8 text-destructive" aria-hidden />
        <h2 className="font-semibold">Something went wrong</h2>
        <p className="text-sm text-muted-foreground">Failed to check system permissions</p>
        <Button variant="outline" onClick={() => this.setState({ error: null, attempt: attempt + 1 })}>
          Try Again
        </Button>
      </div>
    );
  }
}

// A keyed wrapper: a new key makes the runtime build the content anew.
function ReactFragmentKey({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
