// Representative page: the request layer.
'use strict';

const API = (function () {
  const req = RepKit.request;
  const B = '/api/representante';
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
    listarPlanos: function () { return req('GET', B + '/planos'); },
    definirPreco: function (id, preco) { return req('PUT', B + '/precos/' + encodeURIComponent(id), { preco: preco }); },
    salvarPerfil: function (b) { return req('PUT', B + '/perfil', b); },
    // Only here a 401 carrying the handler's "erro" (wrong current password) is an answer.
    alterarSenha: function (b) { return req('PUT', B + '/perfil/senha', b, { handler401: true }); },
    logout: function () { return fetch('/logout', { method: 'POST', credentials: 'same-origin' }).catch(function () {}); },
  };
})();
