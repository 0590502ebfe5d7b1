// Entry of the recording pill page.
import { mount } from "./globals";
import { RecordingPill } from "./pill/RecordingPill";
import { SettingsProvider } from "./SettingsContext";

mount(
  <SettingsProvider>
    <div className="h-screen w-screen overflow-hidden bg-transparent">
      <RecordingPill />
    </div>
  </SettingsProvider>,
);
