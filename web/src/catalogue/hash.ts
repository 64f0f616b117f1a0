export const configsHash = "bda252336226ce3eebe139d8a8c9784a";
