/// <reference types="vite/client" />

interface ImportMetaEnv {
  // Both come from CMake: PEXOLIN_ADMIN_ORIGIN (or a test origin) and the
  // project version.
  readonly VITE_ADMIN_ORIGIN: string;
  readonly VITE_APP_VERSION: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
