/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The project's one version, as the top-level CMakeLists.txt declares it.
function projectVersion(): string {
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  return /project\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)/.exec(cmake)?.[1] ?? '';
}

export default defineConfig({
  plugins: [vue()],
  define: {
    __APP_VERSION__: JSON.stringify(projectVersion()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every file is embedded into the program; nothing is fetched from elsewhere.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
  },
});
