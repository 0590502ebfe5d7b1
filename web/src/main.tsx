// Entry of the settings dashboard page.
import { mount } from "./globals";
import { DashboardApp } from "./dashboard/DashboardApp";
import { PageErrorBoundary } from "./dashboard/ErrorBoundaries";
import { ReadinessProvider } from "./dashboard/readiness";
import { SettingsProvider } from "./SettingsContext";
import { Toaster } from "./shared";
import { UpdateProvider } from "./update";

mount(
  <PageErrorBoundary root>
    <PageErrorBoundary>
      <SettingsProvider>
        <UpdateProvider>
          <ReadinessProvider>
            <DashboardApp />
            <Toaster />
          </ReadinessProvider>
        </UpdateProvider>
      </SettingsProvider>
    </PageErrorBoundary>
  </PageErrorBoundary>,
);
