// The dashboard's update checker: the service, the page's update state and the dialog.
//
// In the dashboard page: wrap the page in <UpdateProvider> (inside <SettingsProvider>), call
// useUpdateChecker() once in it, render <UpdateDialog />, and let the "Check for Updates" button
// run checkForUpdatesFromUser().
export {
  UpdateService,
  checkForUpdate,
  UPDATE_CHECK_INTERVAL_MS,
  MIN_CHECK_AGE_MS,
  LAST_UPDATE_CHECK_KEY,
  JUST_UPDATED_VERSION_KEY,
  type UpdateDescriptor,
  type UpdateReceiver,
} from "./updateService";
export {
  UpdateProvider,
  useUpdate,
  RELAUNCH_FAILED_TEXT,
  DOWNLOAD_FAILED_TEXT,
  type UpdateInfo,
  type UpdateValue,
} from "./UpdateContext";
export { UpdateDialog, CHANGELOG_URL } from "./UpdateDialog";
export { useUpdateChecker, checkForUpdatesFromUser, TRAY_CHECK_UPDATES_EVENT } from "./useUpdateChecker";
