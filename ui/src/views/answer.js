// The answer card's parts that need no template: what it renders while an answer streams,
// its diagram cache, and resizing the window from the grip.
import { computed, onBeforeUnmount, onMounted, reactive, ref, watch, watchEffect } from 'vue'
import { collectDiagramSources, svgDataUrl } from '../markdown/index.js'

export const minWindowSize = { width: 360, height: 160 }

// The Markdown to render: while streaming copied at most once per display frame, otherwise at
// once, so the end of a stream renders without its caret straight away.
export function useRenderSource(markdown, streaming) {
  const source = ref(markdown())
  let frame = null
  const cancel = () => {
    if (frame != null) cancelAnimationFrame(frame)
    frame = null
  }
  const copyNow = () => {
    cancel()
    source.value = markdown()
  }
  watch(markdown, () => {
    if (!streaming.value) return copyNow()
    frame ??= requestAnimationFrame(() => {
      frame = null
      source.value = markdown()
    })
  })
  watch(streaming, copyNow)
  onBeforeUnmount(cancel)
  return source
}

// The theme the service draws diagrams in: "default" for light, else "dark"; "system"
// follows the system's preference while the card is mounted.
export function useDiagramTheme(state) {
  const media = globalThis.matchMedia?.('(prefers-color-scheme: light)') ?? null
  const prefersLight = ref(media?.matches ?? false)
  const follow = (e) => (prefersLight.value = e.matches)
  onMounted(() => media?.addEventListener?.('change', follow))
  onBeforeUnmount(() => media?.removeEventListener?.('change', follow))
  return computed(() => (state.theme === 'light' || (state.theme === 'system' && prefersLight.value) ? 'default' : 'dark'))
}

// Each diagram of the rendered Markdown is asked for once per theme while the card is mounted;
// a drawn one is kept as an image of its SVG, a failed one is not asked for again.
export function useDiagrams(source, theme, renderDiagram) {
  const cache = reactive(new Map())
  const pending = { status: 'pending' }
  const keyOf = (diagram) => `${theme.value} ${diagram}`
  watchEffect(() => {
    const drawIn = theme.value
    for (const diagram of collectDiagramSources(source.value)) {
      const key = keyOf(diagram)
      if (cache.has(key)) continue
      cache.set(key, pending)
      Promise.resolve()
        .then(() => renderDiagram(diagram, drawIn))
        .then(
          (svg) => cache.set(key, typeof svg === 'string' ? { status: 'ok', src: svgDataUrl(svg) } : { status: 'error' }),
          () => cache.set(key, { status: 'error' }),
        )
    }
  })
  return (diagram) => cache.get(keyOf(diagram)) ?? pending
}

// The grip's pointer press: the window follows the pointer, never below the minimum size,
// with at most one resize call in flight.
export function gripResize({ innerSize, resizeTo }, host = globalThis) {
  return async function startResize(e) {
    if (e.button !== 0) return
    e.preventDefault()
    e.stopPropagation()
    let size
    try {
      size = await innerSize()
    } catch {
      return
    }
    if (!size?.width) return
    const start = { x: e.screenX, y: e.screenY }
    let inFlight = false
    const move = (m) => {
      if (inFlight) return
      const width = Math.max(minWindowSize.width, Math.round(size.width + m.screenX - start.x))
      const height = Math.max(minWindowSize.height, Math.round(size.height + m.screenY - start.y))
      inFlight = true
      Promise.resolve()
        .then(() => resizeTo(width, height))
        .catch(() => {})
        .finally(() => (inFlight = false))
    }
    const end = () => {
      host.removeEventListener('pointermove', move)
      host.removeEventListener('pointerup', end)
      host.removeEventListener('pointercancel', end)
    }
    host.addEventListener('pointermove', move)
    host.addEventListener('pointerup', end)
    host.addEventListener('pointercancel', end)
  }
}
