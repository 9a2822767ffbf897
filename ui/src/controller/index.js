// The page's one controller, over the page's state and backend.
import { backend, shell } from '../backend/index.js'
import { uiState } from '../state/uiState.js'
import { createController } from './controller.js'

export { createController, timing, historyLimit, maxShotsPerSolve, answerScrollStep } from './controller.js'
export { freshText } from './transcript.js'

export const controller = createController({ state: uiState, backend, shell })
