// Entry of the settings dashboard page. The dashboard itself comes later; until then the page
// shows that the foundation and the settings reached it.
import { mount } from "./globals";
import { SettingsProvider } from "./SettingsContext";
import { FoundationPage } from "./shared";

mount(
  <SettingsProvider>
    <FoundationPage title="Wexlor" />
  </SettingsProvider>,
);
