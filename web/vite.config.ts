import { defineConfig } from 'vite';

// The administration origin and the version are fixed when the program is
// built: CMake passes its PEXOLIN_ADMIN_ORIGIN cache value (test builds: a local
// stand-in) as VITE_ADMIN_ORIGIN and the project version as VITE_APP_VERSION.
export default defineConfig({
  base: '/',
  build: {
    target: 'es2022',
    // Fonts and the logo stay separate files of the asset table.
    assetsInlineLimit: 0,
    modulePreload: false,
    emptyOutDir: true,
  },
});
