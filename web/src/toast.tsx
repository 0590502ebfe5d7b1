import { CircleAlert } from "lucide-react";
import { mount } from "./globals";

mount(
  <div className="toast">
    <CircleAlert size={16} aria-hidden />
  </div>,
);
