// The runtime every page shares: the component runtime, the page interface and the style sheet.
import "./globals.css";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

export * from "./lib/wexlor";

export function mount(node: ReactNode) {
  const container = document.getElementById("root");
  if (!container) throw new Error("page root element missing");
  createRoot(container).render(<StrictMode>{node}</StrictMode>);
}
