// Reseller page: the API calls (the panels' shared calls under /api/revenda,
// plus the reseller's own).
'use strict';

const API = PanelScreens.api(RevendaKit.request, '/api/revenda', function (req, B) {
  const enc = encodeURIComponent;
  return {
    deletarCliente: function (id) { return req('DELETE', B + '/clientes/' + enc(id)); },
    listarRepresentantes: function () { return req('GET', B + '/representantes'); },
    criarRepresentante: function (b) { return req('POST', B + '/representantes', b); },
    atualizarRepresentante: function (id, b) { return req('PUT', B + '/representantes/' + enc(id), b); },
    deletarRepresentante: function (id) { return req('DELETE', B + '/representantes/' + enc(id)); },
    listarPacotes: function () { return req('GET', B + '/pacotes'); },
    listarPedidosLanding: function () { return req('GET', B + '/pedidos'); },
    criarPedido: function (b) { return req('POST', B + '/pedidos', b); },
    salvarLanding: function (b) { return req('PUT', B + '/landing', b); },
    // With a password change in the body a 401 carrying the handler's "erro"
    // (wrong current password) is an answer, as on the password route.
    salvarConfiguracoes: function (b) { return req('PUT', B + '/config', b, { handler401: true }); },
  };
});
