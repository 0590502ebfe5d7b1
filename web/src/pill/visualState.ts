// What the pill shows for a recording state: moving bars, a pulse, or still dots.
export type VisualState = "listening" | "transcribing" | "idle";

export function visualStateOf(state: string): VisualState {
  switch (state) {
    case "recording":
      return "listening";
    case "stopping":
    case "transcribing":
    case "executingAction":
      return "transcribing";
    default:
      // "idle", "starting", "error" and any text the page does not know.
      return "idle";
  }
}
