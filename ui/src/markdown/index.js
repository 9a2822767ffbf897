export {
  collectDiagramSources,
  createRenderMemo,
  normalizeLineEnds,
  renderAnswerBlocks,
  renderAnswerMarkdown,
  renderDiagramBlock,
} from './render.js'
export { blockHtml } from './growing.js'
export { highlightCode, highlightLine } from './highlight.js'
export { renderInline } from './inline.js'
export { escapeHtml } from './escape.js'
export { sectionMarkerName } from './marker.js'
export { isDiagramImage, isDrawnAtNoSize, svgDataUrl } from './diagram.js'
