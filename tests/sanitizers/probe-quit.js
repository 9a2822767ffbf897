// The leak check's probe, in the overlay's page: quits once the page has loaded.
if (window.__KW__ && window.__KW__.windowLabel === 'overlay') {
  window.addEventListener('load', () => window.__KW__.invoke('quit_app'));
}
