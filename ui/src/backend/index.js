// The page's one way to the native side, chosen once when the module loads: the native
// backend inside the desktop shell, the preview backend in an ordinary browser.
import { NativeBackend } from './native.js'
import { PreviewBackend } from './preview.js'

export { NativeBackend, nativeEvents } from './native.js'
export { PreviewBackend, previewTiming } from './preview.js'

export const shell = globalThis.__KW__ ?? null

export function createBackend(host = globalThis) {
  return host.__KW__ ? new NativeBackend(host.__KW__, host) : new PreviewBackend()
}

export const backend = createBackend()
