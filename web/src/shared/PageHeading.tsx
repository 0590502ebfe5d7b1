// Heading shared by the dashboard and the onboarding wizard.
import type { ReactNode } from "react";

export function PageHeading({ icon, children }: { icon?: ReactNode; children: ReactNode }) {
  return (
    <h1 className="page-title">
      {icon}
      {children}
    </h1>
  );
}
