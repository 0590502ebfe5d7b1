// Entry of the feedback toast page.
import { mount } from "./globals";
import { FeedbackToast } from "./toast/FeedbackToast";

mount(
  <div className="h-screen w-screen overflow-hidden bg-transparent">
    <FeedbackToast />
  </div>,
);
