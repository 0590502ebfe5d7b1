// Entry of the onboarding wizard page. The wizard itself comes later; until then the page shows
// that the foundation and the settings reached it.
import { mount } from "./globals";
import { SettingsProvider } from "./SettingsContext";
import { FoundationPage } from "./shared";

mount(
  <SettingsProvider>
    <FoundationPage title="Wexlor Setup" />
  </SettingsProvider>,
);
