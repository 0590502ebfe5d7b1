/// <reference types="vite/client" />

interface ImportMetaEnv {
  // Deployment settings handed to the page build by CMake.
  readonly VITE_WEXLOR_WEBSITE_URL?: string;
}
