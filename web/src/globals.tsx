// The runtime every page shares: the component runtime, the page interface and the style sheet.
// Nothing of the application's own logic belongs here.
import "./globals.css";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

export * from "./lib";

// Renders a page's component tree into its shell's `root` element.
export function mount(node: ReactNode) {
  const container = document.getElementById("root");
  if (!container) throw new Error("page root element missing");
  createRoot(container).render(<StrictMode>{node}</StrictMode>);
}
