// A diagram drawn by the service is shown as an image of its SVG, never as markup in the
// page: as an image it runs no script, loads nothing and cannot restyle the page.
const prefix = 'data:image/svg+xml;base64,'

// Standard base64 of the text's UTF-8 bytes (btoa alone takes only Latin-1 text).
function base64Utf8(text) {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  const step = 0x8000
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step))
  return btoa(binary)
}

export const svgDataUrl = (svg) => prefix + base64Utf8(svg)

const dataUrl = /^data:image\/svg\+xml;base64,[A-Za-z0-9+/]*={0,2}$/

export const isDiagramImage = (src) => typeof src === 'string' && dataUrl.test(src)
