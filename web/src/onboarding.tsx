// Entry of the onboarding wizard page.
import { mount } from "./globals";
import { OnboardingWizard } from "./onboarding/OnboardingWizard";
import { SettingsProvider } from "./SettingsContext";
import { Toaster } from "./shared";

mount(
  <SettingsProvider>
    <OnboardingWizard />
    <Toaster />
  </SettingsProvider>,
);
