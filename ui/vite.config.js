import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// One script bundle and one stylesheet with content-hashed names; no inline script,
// so the page runs under the shell's policy with the bundle's hash alone.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    // A test's first mount transforms every view, which on a busy 2-core machine takes seconds.
    testTimeout: 20_000,
    benchmark: { include: ['bench/**/*.bench.js'] },
  },
})
