// Entry of the settings dashboard page.
import { mount } from "./globals";
import { DashboardApp } from "./dashboard/DashboardApp";
import { PageErrorBoundary } from "./dashboard/ErrorBoundaries";
import { ReadinessProvider } from "./dashboard/readiness";
import { SettingsProvider } from "./SettingsContext";
import { Toaster } from "./shared";

mount(
  <PageErrorBoundary root>
    <PageErrorBoundary>
      <SettingsProvider>
        <ReadinessProvider>
          <DashboardApp />
          <Toaster />
        </ReadinessProvider>
      </SettingsProvider>
    </PageErrorBoundary>
  </PageErrorBoundary>,
);
