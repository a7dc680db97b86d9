import { defineConfig } from 'vite';

// The administration origin is fixed when the program is built: CMake passes its
// PEXOLIN_ADMIN_ORIGIN cache value as VITE_ADMIN_ORIGIN, and test builds point it
// at a local stand-in. A build without it gets the production origin.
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
