export { PageHeading } from "./PageHeading";
export { SettingsStatus } from "./SettingsStatus";
