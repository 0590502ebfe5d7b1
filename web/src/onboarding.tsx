import { Mic } from "lucide-react";
import { mount } from "./globals";
import { SettingsProvider } from "./SettingsContext";
import { PageHeading, SettingsStatus } from "./shared";

mount(
  <SettingsProvider>
    <main className="page">
      <PageHeading icon={<Mic size={18} aria-hidden />}>Wexlor Setup</PageHeading>
      <SettingsStatus />
    </main>
  </SettingsProvider>,
);
