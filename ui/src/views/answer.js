// The answer card's parts that need no template: what it renders while an answer streams,
// its diagram cache, and resizing the window from the grip.
import { computed, onBeforeUnmount, onMounted, reactive, ref, watch, watchEffect } from 'vue'
import { isDrawnAtNoSize, svgDataUrl } from '../markdown/index.js'
import { isBlank } from '../state/index.js'

export const minWindowSize = { width: 360, height: 160 }

// The Markdown to render: while streaming copied at most once per display frame, otherwise at
// once, so the end of a stream renders without its caret straight away. A hidden page gets no
// frames, and the answer that opens the hidden answer window shows it: its first text is
// copied at once, so that the window's first frame has it; later pieces wait for a frame.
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
    if (globalThis.document?.hidden && isBlank(source.value)) return copyNow()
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

// How many diagrams are drawn at once: the rest wait their turn, in order.
const diagramsAtOnce = 3

// Each diagram of the rendered Markdown (`sources` lists them) is asked for once per theme
// while the card is mounted, a few at a time in order of appearance; a drawn one is kept as an
// image of its SVG, a failed one (or one drawn at no size, or whose image does not decode) is
// not asked for again. The lookup answers a diagram's state; `imageFailed` takes the source of
// an image that did not decode.
export function useDiagrams(sources, theme, renderDiagram, atOnce = diagramsAtOnce) {
  const cache = reactive(new Map())
  const pending = { status: 'pending' }
  const failed = { status: 'error' }
  const keyOf = (diagram, drawIn = theme.value) => `${drawIn} ${diagram}`
  // Keys of the diagrams shown now, and the requests waiting for a free place.
  let wanted = new Set()
  const waiting = []
  let running = 0
  let mounted = true

  const store = (key, svg) => cache.set(key, typeof svg === 'string' && !isDrawnAtNoSize(svg) ? { status: 'ok', src: svgDataUrl(svg) } : failed)
  function startWaiting() {
    while (mounted && running < atOnce && waiting.length > 0) {
      const { key, diagram, drawIn } = waiting.shift()
      // No longer shown (another answer, another theme): forgotten, so that it is asked for
      // again when it is shown again.
      if (!wanted.has(key)) {
        cache.delete(key)
        continue
      }
      running += 1
      Promise.resolve()
        .then(() => renderDiagram(diagram, drawIn))
        .then(
          (svg) => store(key, svg),
          () => cache.set(key, failed),
        )
        .finally(() => {
          running -= 1
          startWaiting()
        })
    }
  }

  watchEffect(() => {
    const drawIn = theme.value
    const diagrams = sources()
    wanted = new Set(diagrams.map((d) => keyOf(d, drawIn)))
    for (const diagram of diagrams) {
      const key = keyOf(diagram, drawIn)
      if (cache.has(key)) continue
      cache.set(key, pending)
      waiting.push({ key, diagram, drawIn })
    }
    startWaiting()
  })
  onBeforeUnmount(() => {
    mounted = false
    waiting.length = 0
  })

  const lookup = (diagram) => cache.get(keyOf(diagram)) ?? pending
  function imageFailed(src) {
    for (const [key, entry] of cache) if (entry.src === src) cache.set(key, failed)
  }
  return { lookup, imageFailed }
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
