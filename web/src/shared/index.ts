// The shared module of the dashboard and the onboarding wizard.
export { Button, buttonClasses, type ButtonProps, type ButtonSize, type ButtonVariant } from "./button";
export * from "./icons";
export { isMacOS, openUrl } from "./platform";
export { notify, Toaster, TOAST_DURATION_MS } from "./toaster";
export { cn, failureText } from "./utils";
export { FoundationPage } from "./FoundationPage";
export { HotkeyInput, type HotkeyInputProps } from "./HotkeyInput";
export { ValidationPresets, normalizeHotkey, validateHotkey, findReservedHotkey, type ValidationRules } from "./hotkey";
export { useAccessibilityPermission, useMicrophonePermission, type PermissionState } from "./permissions";
