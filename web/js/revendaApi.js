// Reseller page: the API calls.
'use strict';

const API = (function () {
  const req = RevendaKit.request;
  const B = '/api/revenda';
  return {
    get: function (p) { return req('GET', p); },
    post: function (p, b) { return req('POST', p, b); },
    put: function (p, b) { return req('PUT', p, b); },
    del: function (p) { return req('DELETE', p); },
    dashboard: function () { return req('GET', B + '/dashboard'); },
    listarSessoes: function () { return req('GET', B + '/sessoes'); },
    encerrarSessao: function (id) { return req('DELETE', B + '/sessoes/' + encodeURIComponent(id)); },
    listarClientes: function () { return req('GET', B + '/clientes'); },
    criarCliente: function (b) { return req('POST', B + '/clientes', b); },
    atualizarCliente: function (id, b) { return req('PUT', B + '/clientes/' + encodeURIComponent(id), b); },
    deletarCliente: function (id) { return req('DELETE', B + '/clientes/' + encodeURIComponent(id)); },
    listarRepresentantes: function () { return req('GET', B + '/representantes'); },
    criarRepresentante: function (b) { return req('POST', B + '/representantes', b); },
    atualizarRepresentante: function (id, b) { return req('PUT', B + '/representantes/' + encodeURIComponent(id), b); },
    deletarRepresentante: function (id) { return req('DELETE', B + '/representantes/' + encodeURIComponent(id)); },
    listarPlanos: function () { return req('GET', B + '/planos'); },
    definirPreco: function (id, preco) { return req('PUT', B + '/precos/' + encodeURIComponent(id), { preco: preco }); },
    listarPacotes: function () { return req('GET', B + '/pacotes'); },
    listarPedidosLanding: function () { return req('GET', B + '/pedidos'); },
    criarPedido: function (b) { return req('POST', B + '/pedidos', b); },
    salvarLanding: function (b) { return req('PUT', B + '/landing', b); },
    // Only here a 401 carrying the handler's "erro" (wrong current password) is an answer.
    alterarSenha: function (b) { return req('PUT', B + '/perfil/senha', b, { handler401: true }); },
    salvarConfiguracoes: function (b) { return req('PUT', B + '/config', b); },
    logout: function () { return fetch('/logout', { method: 'POST', credentials: 'same-origin' }).catch(function () {}); },
  };
})();
