import { Settings as SettingsIcon } from "lucide-react";
import { mount } from "./globals";
import { SettingsProvider } from "./SettingsContext";
import { PageHeading, SettingsStatus } from "./shared";

mount(
  <SettingsProvider>
    <main className="page">
      <PageHeading icon={<SettingsIcon size={18} aria-hidden />}>Wexlor</PageHeading>
      <SettingsStatus />
    </main>
  </SettingsProvider>,
);
