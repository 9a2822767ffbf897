export {
  collectDiagramSources,
  createRenderMemo,
  normalizeLineEnds,
  renderAnswerBlocks,
  renderAnswerMarkdown,
  renderDiagramBlock,
} from './render.js'
export { highlightCode } from './highlight.js'
export { renderInline } from './inline.js'
export { escapeHtml } from './escape.js'
export { sectionMarkerName } from './marker.js'
export { isDiagramImage, isDrawnAtNoSize, svgDataUrl } from './diagram.js'
