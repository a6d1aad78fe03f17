// The examples use the SDK's Node.js binding (bindings/node): the same
// two folders up in the repository and in the SDK.
'use strict';

module.exports = require('../../bindings/node/zarnik.js');
