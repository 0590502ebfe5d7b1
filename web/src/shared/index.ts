// The shared module of the dashboard and the onboarding wizard.
export { Button, buttonClasses, type ButtonProps, type ButtonSize, type ButtonVariant } from "./button";
export * from "./icons";
export { isMacOS, openUrl } from "./platform";
export { notify, Toaster, TOAST_DURATION_MS } from "./toaster";
export { cn, failureText } from "./utils";
export { FoundationPage } from "./FoundationPage";
